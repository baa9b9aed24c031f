// How the web processes the shell starts collect their pages' JavaScript heaps.
#pragma once

namespace tessel::gtk {

// The web engine's setting the web processes read from the environment they inherit, and its value.
inline constexpr const char* EDEN_TIMER_SETTING = "JSC_percentCPUPerMBForEdenTimer";
inline constexpr const char* EDEN_TIMER_OFF = "0";

// Leaves the collection of a page's JavaScript heap to what the page allocates, with no young-generation
// collections on a timer: with the editor of a running pipeline open, those timed collections came about three
// times a second, each keeping for good what was alive at that instant, and the engine then ran no full
// collection, so the page's heap grew by about a megabyte every four minutes; and at times the timer stayed silent
// for one to two minutes while the page went on allocating (15-25 MiB a minute), each such stretch leaving the web
// process's lowest memory a few MiB higher. The collections its allocations call for are full ones once the older
// objects outweigh the young. Stretches without any collection still come without the timer, more rarely. The
// cost is on pages that allocate little: they are seldom collected, so what they leave at every tick stays. The
// pipelines list of a running pipeline, while its running time left about 0.3 MB a minute, went uncollected for
// an hour and its web process rose by about 0.2 MiB a minute; such a page must not allocate per tick (the list
// now leaves next to nothing). A slowed timer (a hundredth of the engine's rate) kept that list flat but let four
// editors of ten climb, where none of eight did with the timer off, so the timer stays off.
// Sets the environment of this process, so it is called before any other thread runs and before the first web
// view starts its web process; a value the user set is kept.
void leave_web_collections_to_allocation();

}  // namespace tessel::gtk
