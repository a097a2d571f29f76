# Shared basics: the error value, the secret, the system helpers (owned
# descriptors, whole reads and writes, the "op path: reason" sentence,
# host:port), the waiter, the byte-stream contract, and the one translation
# unit that compiles Asio, Asio's TLS layer and Beast (boost_impl.cpp).
# boost_libs.cpp is a library of its own (quorvane_boost_libs).
quorvane_module(base CONCURRENT Fd BlockingCalls Limiter EXCLUDE boost_libs.cpp
  DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(quorvane_base PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_ARRAY)
# libsystemd is loaded at run time when there is a service manager to
# report to (see notify.cpp): only its headers are used at build time.
target_include_directories(quorvane_base PRIVATE ${SYSTEMD_INCLUDE_DIRS})
target_link_libraries(quorvane_base PRIVATE ${CMAKE_DL_LIBS})
# The NO_PROXY table is checked against libcurl's own decision.
if(TARGET base_test)
  target_link_libraries(base_test PRIVATE CURL::libcurl)
endif()
