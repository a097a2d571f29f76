# The two entry points of the README: `make demo` and `make test`.
# Everything else here is a step they use.
BUILD ?= build
ASAN_BUILD ?= build-asan
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc)

.PHONY: setup build demo test test-release test-asan bench package clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The whole story on the local stand-in: enroll, approve, status, config,
# then a local web application published through the tunnel.
demo: build
	bash scripts/demo.sh $(BUILD)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# Every test, in the normal build and again under AddressSanitizer + UBSan.
test: test-release test-asan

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(PACKAGE_BUILD)
