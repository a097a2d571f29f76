quorvane_module(jsonx DEPS quorvane_base quorvane::boost_json)
