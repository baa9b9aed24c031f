// Every allowed form.
namespace tessel {
namespace {
}
}
namespace tessel::simd {
}
