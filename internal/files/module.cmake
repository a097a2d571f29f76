quorvane_module(files DEPS quorvane_base OpenSSL::Crypto)
