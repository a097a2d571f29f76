quorvane_module(httpx DEPS quorvane_base Boost::url)
