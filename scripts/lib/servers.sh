# Starts and stops the database servers the integration and end-to-end suites
# need. Sourced by scripts/test; exports where the tests find them.

start_test_servers() {
  :
}

stop_test_servers() {
  :
}
