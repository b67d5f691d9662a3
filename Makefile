# The two commands of the README: `make run` and `make test`.
.PHONY: run test deps docker build build-default fuzz clean armhf bench sanitize package

deps:
	bash scripts/install-deps.sh

docker: deps
	bash scripts/docker-up.sh

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

build-default: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

run: docker
	cmake --preset test >/dev/null
	cmake --build --preset test --target agent
	bash scripts/run-agent.sh

# The 32-bit ARM cross-build: the agent, its unit tests and the terminal
# library's tests, against a sysroot unpacked from Debian's armhf packages.
armhf: deps
	bash scripts/armhf-sysroot.sh
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf

# The Debian packages for devices, in build/packages/<arch>/: the native one
# from the `default` preset, the armhf one from the `armhf` preset, both for
# the production cloud (tests/package/check.sh checks them).
package: deps
	cmake --preset default >/dev/null
	cmake --build --preset default --target agent
	cpack --config build/default/CPackConfig.cmake
	bash scripts/armhf-sysroot.sh
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf --target agent
	cpack --config build/armhf/CPackConfig.cmake

# The armhf and ThreadSanitizer builds run in the background during the
# end-to-end suite (scripts/test-all.sh says why).
test: docker
	bash scripts/test-all.sh

# Figures, nothing asserted: every bench (terminal, relay, upload, container
# log relay, idle footprint, footprint with 5 then 20 programs), then a summary
# table of each figure's min/median beside its same-run baseline and goal.
# Takes about 40 minutes; `make bench BENCH_ARGS=--quick` about 10, and
# `BENCH_ARGS="--idle 3600"` judges the idle memory over an hour (see
# bench/run_bench.py --help). `make armhf` first adds the stripped armhf size.
bench: docker
	cmake --preset test >/dev/null
	cmake --build --preset test --target agent terminal_bench
	/usr/bin/python3 bench/run_bench.py --build-dir build/test $(BENCH_ARGS)

# The unit and terminal tests under AddressSanitizer + UBSan, then ThreadSanitizer.
sanitize: docker
	bash scripts/sanitize.sh asan
	bash scripts/sanitize.sh tsan

fuzz: deps
	bash scripts/fuzz-terminal.sh
	sh scripts/fuzz-deploy.sh
	bash scripts/fuzz-relay.sh
	bash scripts/fuzz-images.sh

clean:
	rm -rf build run
