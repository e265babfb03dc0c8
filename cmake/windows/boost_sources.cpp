// Boost.JSON and Boost.URL compiled from their header-only sources, for the
// Windows build: Debian ships their libraries for the build machine only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
