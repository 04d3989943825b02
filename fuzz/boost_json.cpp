// Boost.JSON compiled into the fuzz targets, instrumented like the rest.
#include <boost/json/src.hpp>
