quorvane_module(mux DEPS quorvane_base)
