// The Windows build compiles Boost.JSON into the program from its headers.
#include <boost/json/src.hpp>
