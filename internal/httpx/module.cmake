quorvane_module(httpx DEPS quorvane_base quorvane::boost_url)
