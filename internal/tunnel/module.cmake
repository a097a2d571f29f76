quorvane_module(tunnel DEPS quorvane_httpx)
