// Asio, its TLS layer and Beast compiled once for the whole program: every
// other file sees them as declarations only (BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION on lw_http). Keep this file unchanged
// so ccache can reuse its object.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
