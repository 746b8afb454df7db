#include "rtmp_kit/nginx.h"

#include <stdexcept>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "rtmp_kit/library_peer.h"

namespace jme::test {
namespace {

constexpr const char* configuration = R"(
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid nginx.pid;
error_log stderr info;
events { worker_connections 2048; }
rtmp {
    access_log off;
    server {
        listen 127.0.0.1:%d;
        %.*s
        live on;
        application live {}
        application kept { record all; record_path %s; }
    }
}
)";

std::string command(const temp_dir& prefix, uint16_t port, std::string_view settings) {
    write_file(prefix / "nginx.conf", format(configuration, port, JME_SV(settings), prefix.path().c_str()));
    return "exec /usr/sbin/nginx -e stderr -c nginx.conf -p " + shell_quoted(prefix.path());
}

}  // namespace

nginx_rtmp::nginx_rtmp(std::string_view settings) : process_(command(prefix_, port_, settings)) {
    if (!wait_for_listener(port_)) throw std::runtime_error("nginx did not start: " + process_.output());
}

std::string nginx_rtmp::url(std::string_view path) const {
    return local_rtmp_url(port_, path);
}

void nginx_rtmp::wait_for(std::string_view command, std::string_view stream) {
    const std::string line = format("%.*s: name='%.*s'", JME_SV(command), JME_SV(stream));
    if (!process_.wait_for_output(line)) throw std::runtime_error("nginx never logged " + line + process_.output());
}

}  // namespace jme::test
