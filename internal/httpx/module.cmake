quorvane_module(httpx DEPS quorvane_base quorvane_wsconn quorvane::boost_url)
