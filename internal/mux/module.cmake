quorvane_module(mux CONCURRENT HostilePeer MuxInterop SessionWire DEPS quorvane_base)
