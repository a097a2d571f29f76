quorvane_module(wsconn DEPS quorvane_base quorvane::boost_url OpenSSL::SSL OpenSSL::Crypto)
