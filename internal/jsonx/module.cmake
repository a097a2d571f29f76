quorvane_module(jsonx DEPS quorvane_base Boost::json)
