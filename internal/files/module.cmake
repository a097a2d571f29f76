quorvane_module(files DEPS quorvane_base quorvane_jsonx OpenSSL::Crypto)
