#include "driver/error.h"

#include <initializer_list>
#include <string_view>

#include "logger/logger.h"

namespace driver {

namespace {

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

std::pair<int, base::Error> Suggest(int code, const char* suggestion, const base::Error& err) {
  return {code, logger::NewErrorFocusNotice(suggestion, err)};
}

}  // namespace

std::pair<int, base::Error> TcpClientErrSuggest(const base::Error& err) {
  const std::string& text = err.Text();
  if (ContainsAny(text, {"timeout"})) {
    return Suggest(2, "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)", err);
  }
  // The three long phrases are the system's own texts for an aborted, a forcibly
  // closed and a refused connection.
  if (ContainsAny(text, {"An established connection was aborted by the software in your host machine",
                         "An existing connection was forcibly closed by the remote host",
                         "No connection could be made because the target machine actively refused it",
                         "connection refused"})) {
    return Suggest(3, "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放", err);
  }
  if (ContainsAny(text, {"broken pipe", "use of closed network connection", "connection reset by peer"})) {
    return Suggest(4, "检查服务端设备是否超过了最大连接数", err);
  }
  if (err.Is(base::Eof()) || err.Is(base::UnexpectedEof())) {
    return Suggest(5, "检查服务端设备是否关闭了连接", err);
  }
  return {1, err};
}

std::pair<int, base::Error> ModbusErrSuggest(const base::Error& err) {
  const std::string& text = err.Text();
  if (ContainsAny(text, {"modbus: response transaction id"}) && ContainsAny(text, {"does not match request"})) {
    return Suggest(6, "检查服务端设备是否有多个连接在读写引起事务不一致", err);
  }
  if (ContainsAny(text, {"illegal data address"})) {
    return Suggest(7, "检查站号和数据点地址是否配置正确", err);
  }
  return TcpClientErrSuggest(err);
}

}  // namespace driver
