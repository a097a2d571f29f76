quorvane_module(cli DEPS quorvane_base)
