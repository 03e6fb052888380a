def pytest_addoption(parser):
    parser.addoption("--build-dir", required=True, help="a configured and built release build directory")
