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

# Figures, nothing asserted: terminal, relay, upload, then the footprint without and with programs
# (`make bench BENCH_ARGS="--duration 120"` for a shorter footprint run).
bench: docker build armhf
	build/test/bench/terminal_bench
	VQ_AGENT_BIN=build/test/agent VQ_API_BASE_URL=https://127.0.0.1:47443 /usr/bin/python3 bench/relay_bench.py
	/usr/bin/python3 bench/web_upload_bench.py build/test/agent
	/usr/bin/python3 bench/footprint.py --build-dir build/test $(BENCH_ARGS)
	/usr/bin/python3 bench/footprint.py --build-dir build/test --programs 5 $(BENCH_ARGS)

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
