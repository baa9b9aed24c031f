// Boost.URL's compiled part, built into the web kit once (the system's Boost ships it as headers only).
#include <boost/url/src.hpp>
