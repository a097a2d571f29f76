// The single translation unit that compiles Boost.JSON and Boost.URL into
// the program, instead of loading their shared libraries at start-up: two
// fewer objects for the dynamic loader to map, and fewer symbol look-ups
// for every relocation of the libraries loaded after them.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
