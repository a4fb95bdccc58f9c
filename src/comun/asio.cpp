// Asio is compiled once here instead of in every file that uses it: builds stay fast.
#include <boost/asio/impl/src.hpp>
