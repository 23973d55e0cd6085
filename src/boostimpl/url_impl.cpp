// The one translation unit that compiles Boost.URL, so no prebuilt Boost library is needed on
// any target.
#include <boost/url/src.hpp>
