# The two commands of the README: `make run` and `make test`.
.PHONY: run test deps docker build build-default fuzz clean sanitize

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

test: docker build
	ctest --preset test
	bash scripts/sanitize.sh tsan

# The unit and terminal tests under AddressSanitizer + UBSan, then ThreadSanitizer.
sanitize: docker
	bash scripts/sanitize.sh asan
	bash scripts/sanitize.sh tsan

fuzz: deps
	bash scripts/fuzz-terminal.sh

clean:
	rm -rf build run
