# WireGuard's own formats: the key pair and the exported configuration,
# written from the control plane's peer list (controlplane/answers.hpp).
quorvane_module(wgconf DEPS quorvane_controlplane)
