quorvane_module(files CONCURRENT Budget Server Writes Download DEPS quorvane_base quorvane_jsonx OpenSSL::Crypto)
