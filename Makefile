# The two entry points of the README: `make demo` and `make test`.
# Everything else here is a step they use.
BUILD ?= build
ASAN_BUILD ?= build-asan
PACKAGE_BUILD ?= build-package
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds of fuzzing per target in test-fuzz, after its corpus has run.
FUZZ_SECONDS ?= 20
JOBS ?= $(shell nproc)

.PHONY: setup build demo test test-release test-asan test-tsan test-fuzz bench package clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The whole story on the local stand-in: enroll, approve, status, config,
# then a local web application published through the tunnel. ARCH=arm64
# runs the arm64 agent under emulation (see the arm64 block below).
DEMO ?= bash scripts/demo.sh
demo: build
	$(DEMO) $(BUILD)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The tests that run threads or many coroutines at once, under
# ThreadSanitizer: the multiplexer under load, the file handler's quota and
# slots and the file server under concurrent requests, files-serve with its
# authorizer pool, concurrent control-plane calls, the tunnel's streams and
# the tunnel command end to end.
TSAN_TESTS = ^(HostilePeer|MuxInterop|SessionWire|PipeStream|Budget|Server|Writes|Download|Stand|FilesServe|TunnelStream|Tunnel\.)
TSAN_TARGETS = mux_test files_test controlplane_test tunnel_test base_test testkit_test e2e_test quorvane quorvane-devplane

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TSAN=ON -DQUORVANE_BENCH=OFF >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Builds the libFuzzer targets in fuzz/ with clang and runs each over its
# seed corpus and then for FUZZ_SECONDS more; fails on any crash.
test-fuzz: setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every test, in the normal build, under AddressSanitizer + UBSan, the
# concurrent ones under ThreadSanitizer, then every fuzz target briefly.
test: test-release test-asan test-tsan test-fuzz

bench: build
	bash scripts/bench.sh $(BUILD)

# The Debian package, from a build of its own with Debian's hardening flags:
# only the agent and its files are built and packaged, then the package is
# checked (contents, control fields, binary, manual page, units).
HARDENING = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: setup
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=OFF \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  "-DCMAKE_CXX_FLAGS=$$($(HARDENING) CPPFLAGS) $$($(HARDENING) CXXFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$($(HARDENING) LDFLAGS)" >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target quorvane quorvane_package_files
	rm -f $(PACKAGE_BUILD)/quorvane_*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB >/dev/null
	bash packaging/check-deb.sh $(PACKAGE_BUILD)/quorvane_*.deb
	@ls $(PACKAGE_BUILD)/quorvane_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PACKAGE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# ---- arm64: the package cross-built with Debian's cross toolchain, and every
# test under user-mode emulation (qemu-aarch64-static); scripts/arm64.sh.
# One build folder serves both. Not part of `make test`.
ARM64_BUILD ?= build-arm64
.PHONY: setup-arm64 package-arm64 test-arm64
setup-arm64: setup
	bash scripts/setup.sh arm64
package-arm64: setup-arm64
	JOBS=$(JOBS) bash scripts/arm64.sh package $(ARM64_BUILD)
test-arm64: setup-arm64
	JOBS=$(JOBS) bash scripts/arm64.sh test $(ARM64_BUILD)
ifeq ($(ARCH),arm64)
DEMO = JOBS=$(JOBS) bash scripts/arm64.sh demo $(ARM64_BUILD)
endif
clean: clean-arm64
.PHONY: clean-arm64
clean-arm64:
	rm -rf $(ARM64_BUILD)
# ---- end of arm64
