quorvane_module(wsconn DEPS quorvane_base)
