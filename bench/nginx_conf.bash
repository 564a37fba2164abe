# Sourced by the download benchmarks (not a benchmark itself, so not .sh):
# the nginx configuration they serve the file set with.
#
#   nginx_conf DIR SERVER_BODY > DIR/nginx.conf
#
# DIR holds nginx's pid, error log and temporary folders (DIR/tmp must
# exist); SERVER_BODY is the text of the one server block (listen, root...).
nginx_conf() {
  local dir="$1" body="$2"
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<CONF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
$body
  }
}
CONF
}
