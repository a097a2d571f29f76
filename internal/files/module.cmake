quorvane_module(files DEPS quorvane_httpx quorvane_jsonx)
