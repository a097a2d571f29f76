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

# ccache keeps its cache in the user's ccache directory (~/.cache/ccache
# unless configured otherwise), outside the clone, so a later run of CI on
# the same machine finds it. Paths inside the clone are hashed relative to
# it and the build directory is left out of the hash, so a fresh clone in
# another folder hits what an earlier clone compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: build demo test test-release test-asan test-tsan test-fuzz bench package test-units clean

# The agent and the stand-in only, with only the packages they and the demo
# need. Warnings do not fail this build: a newer compiler never blocks a user.
build:
	bash scripts/setup.sh build
	$(CONFIGURE) -B $(BUILD) -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quorvane quorvane-devplane

# The whole story on the local stand-in: enroll, approve, status, config,
# then a local web application published through the tunnel. ARCH=arm64
# runs the arm64 agent under emulation (see the arm64 block below).
DEMO ?= bash scripts/demo.sh
demo: build
	$(DEMO) $(BUILD)

test-release:
	bash scripts/setup.sh test
	$(CONFIGURE) -B $(BUILD) -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=OFF -DQUORVANE_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	bash scripts/setup.sh test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BENCH=OFF \
	  -DQUORVANE_WERROR=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The tests labelled `concurrent` in CMake (those that run threads or many
# coroutines at once), under ThreadSanitizer; concurrent_tests builds their
# programs and the binaries they run.
test-tsan:
	bash scripts/setup.sh test
	$(CONFIGURE) -B $(TSAN_BUILD) -DQUORVANE_TSAN=ON -DQUORVANE_BENCH=OFF -DQUORVANE_WERROR=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrent_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L concurrent

# Builds the libFuzzer targets in fuzz/ with clang and runs each over its
# seed corpus and then for FUZZ_SECONDS more; fails on any crash.
test-fuzz:
	bash scripts/setup.sh fuzz
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON \
	  -DQUORVANE_WERROR=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every test, in the normal build, under AddressSanitizer + UBSan, the
# concurrent ones under ThreadSanitizer, then every fuzz target briefly;
# one stage after the other, with a line before each stage naming it and
# how long the previous one took.
TEST_STAGES = test-release test-asan test-tsan test-fuzz
test:
	@n=0; total=$(words $(TEST_STAGES)); start=$$(date +%s); prev=""; since=$$start; \
	took() { s=$$(( $$(date +%s) - $$1 )); printf '%dm%02ds' $$((s / 60)) $$((s % 60)); }; \
	for stage in $(TEST_STAGES); do \
	  n=$$((n + 1)); \
	  echo "==> make test: stage $$n/$$total, $$stage$${prev:+ ($$prev took $$(took $$since))}"; \
	  prev=$$stage; since=$$(date +%s); \
	  $(MAKE) --no-print-directory $$stage || { echo "==> make test: $$stage failed after $$(took $$since)"; exit 1; }; \
	done; \
	echo "==> make test: all $$total stages passed ($$prev took $$(took $$since), $$(took $$start) in all)"

bench:
	bash scripts/setup.sh test bench
	$(CONFIGURE) -B $(BUILD) -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=ON >/dev/null
	bash scripts/bench.sh $(BUILD)

# The Debian package, from a build of its own with Debian's hardening flags:
# only the agent and its files are built and packaged, then the package is
# checked (contents, control fields, binary, manual page, units).
HARDENING = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	bash scripts/setup.sh package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  "-DCMAKE_CXX_FLAGS=$$($(HARDENING) CPPFLAGS) $$($(HARDENING) CXXFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$($(HARDENING) LDFLAGS)" >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target quorvane quorvane_package_files
	rm -f $(PACKAGE_BUILD)/quorvane_*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB >/dev/null
	bash packaging/check-deb.sh $(PACKAGE_BUILD)/quorvane_*.deb
	@ls $(PACKAGE_BUILD)/quorvane_*.deb

# The package's systemd units under a live systemd: a minimal Debian 12
# (built once, cached in /var/cache/quorvane-units) boots in a container
# with the package installed and runs both units against the stand-in.
# Needs root; not part of `make test`.
test-units: package build
	bash scripts/setup.sh units
	timeout -k 10 1500 bash packaging/test-units.sh $(PACKAGE_BUILD)/quorvane_*.deb $(BUILD)/quorvane-devplane

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PACKAGE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# ---- arm64: the package cross-built with Debian's cross toolchain, and every
# test under user-mode emulation (qemu-aarch64-static); scripts/arm64.sh.
# One build folder serves both. Not part of `make test`.
ARM64_BUILD ?= build-arm64
.PHONY: setup-arm64 package-arm64 test-arm64
setup-arm64:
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
