// The update server of tests/peers/update_server.py, run for one test: its root directory
// (files it serves), store directory (files uploaded to it), record of requests and, for TLS,
// a server certificate issued by the given CA (by default the test CA of the built-in CA set).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "units/chan/chan_testutil.h"

namespace httptest {

class UpdatePeer {
 public:
  UpdatePeer() {
    chantest::Run({"mkdir", "-p", Root(), Store()});
  }
  std::string Root() const { return dir_.file("root"); }
  std::string Store() const { return dir_.file("store"); }
  std::string RecordFile() const { return dir_.file("record.jsonl"); }
  const chantest::TempDir& Dir() const { return dir_; }

  // Writes a file the server serves: root/<tid>/<name>, or root/<name> with an empty tid.
  void Serve(const std::string& tid, const std::string& name, const std::string& data) {
    std::string folder = tid.empty() ? Root() : Root() + "/" + tid;
    chantest::Run({"mkdir", "-p", folder});
    std::ofstream(folder + "/" + name, std::ios::binary) << data;
  }

  // Makes a server certificate for 127.0.0.1 issued by ca_pem/ca_key (issuer name "ca").
  bool MakeCert(const std::string& ca_pem, const std::string& ca_key) {
    return certs_.MakeCert("server", ca_pem, ca_key, "127.0.0.1",
                           {"basicConstraints=CA:FALSE", "subjectAltName=IP:127.0.0.1",
                            "extendedKeyUsage=serverAuth"});
  }
  std::string CertPem() const { return certs_.pem("server"); }

  // Starts the server; extra options as update_server.py takes them. tls: with the certificate
  // made by MakeCert.
  bool Start(const std::vector<std::string>& extra, bool tls = false) {
    std::vector<std::string> args{"--root", Root(), "--store", Store(), "--record", RecordFile()};
    if (tls) {
      args.insert(args.end(), {"--cert", certs_.pem("server"), "--key", certs_.key("server")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return proc_.Start(chantest::PeerArgs("update_server.py", args)) && proc_.port() > 0;
  }
  int Port() const { return proc_.port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(proc_.port()); }
  void Stop() { proc_.Stop(); }

  // The record's lines (JSON text, one per request).
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    std::ifstream in(RecordFile());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A file uploaded to the server for tid, or "" when there is none.
  std::string Uploaded(const std::string& tid, const std::string& name) const {
    std::ifstream in(Store() + "/" + tid + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  chantest::TempDir dir_;
  chantest::Certs certs_{dir_.path()};
  chantest::PeerProcess proc_;
};

// The value of a JSON string member "key" of one record line, with \" \\ \r \n \uXXXX
// (below 256) decoded; "" when absent.
inline std::string JsonText(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\": \"";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  std::string out;
  while (at < line.size() && line[at] != '"') {
    char c = line[at++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    c = line[at++];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': out.push_back(static_cast<char>(std::stoi(line.substr(at, 4), nullptr, 16))); at += 4; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace httptest
