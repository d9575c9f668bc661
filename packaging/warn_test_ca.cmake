# Run by CPack in trees configured with tests: their agent trusts the test CA
# whose key lies in the build tree, so the package is for testing only.
message(WARNING "This package is built from a test tree: its agent trusts the "
                "test CA. Build shipped packages in a tree without QOR_BUILD_TESTS.")
