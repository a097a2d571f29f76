quorvane_module(controlplane DEPS quorvane_jsonx CURL::libcurl Boost::url)
