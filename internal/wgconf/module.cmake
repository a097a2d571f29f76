# WireGuard's own formats: the key pair and the exported configuration,
# written from the peers the command hands over (wgconf::Peer).
quorvane_module(wgconf DEPS quorvane_base)
