quorvane_module(wsconn DEPS quorvane_base Boost::url OpenSSL::SSL OpenSSL::Crypto)
