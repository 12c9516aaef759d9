# The fuzz targets: fuzz/<name>_fuzz.cpp, seeds in fuzz/corpus/<name>/ and the
# inputs that once failed in fuzz/regressions/<name>/.
set(KESTRUNE_FUZZ_TARGETS
  dns_answer
  api_answer
  chat_proxy_request
  connect_proxy_request
  devtools_pipe
  stored_settings
  url_helpers
  websocket_frames)
