// A libssh client for the SFTP tests that need what OpenSSH's sftp does
// not let a user do directly: exact open flags, attribute changes, bare
// packets on the subsystem channel, a key that is only offered.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <string>

namespace tavmo::testssh {

class Client {
 public:
  // Connects to 127.0.0.1:port (from bind when given) and runs the key
  // exchange; Error() says what failed.
  explicit Client(int port, const std::string& bind = "") {
    s_ = ssh_new();
    int p = port;
    int quiet = SSH_LOG_NOLOG;
    long timeout = 30;
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (!bind.empty()) ssh_options_set(s_, SSH_OPTIONS_BINDADDR, bind.c_str());
    bool no = false;
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_connect(s_) != SSH_OK) error_ = ssh_get_error(s_);
  }
  ~Client() {
    if (sftp_) sftp_free(sftp_);
    if (ch_) ssh_channel_free(ch_);
    if (s_) {
      ssh_disconnect(s_);
      ssh_free(s_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  ssh_session Session() const { return s_; }

  bool Password(const std::string& user, const std::string& password) {
    return ssh_userauth_password(s_, user.c_str(), password.c_str()) == SSH_AUTH_SUCCESS;
  }
  // Offers the key without signing: whether the server would take it.
  bool Offer(const std::string& user, const std::string& private_key_file) {
    ssh_key pub = nullptr;
    if (ssh_pki_import_pubkey_file((private_key_file + ".pub").c_str(), &pub) != SSH_OK) return false;
    bool ok = ssh_userauth_try_publickey(s_, user.c_str(), pub) == SSH_AUTH_SUCCESS;
    ssh_key_free(pub);
    return ok;
  }
  // A session channel with the sftp subsystem, for bare bytes.
  ssh_channel Subsystem(const char* name = "sftp") {
    ch_ = ssh_channel_new(s_);
    if (ch_ == nullptr || ssh_channel_open_session(ch_) != SSH_OK) return nullptr;
    if (ssh_channel_request_subsystem(ch_, name) != SSH_OK) return nullptr;
    return ch_;
  }
  // An SFTP session over the session.
  sftp_session SFTP() {
    sftp_ = sftp_new(s_);
    if (sftp_ == nullptr || sftp_init(sftp_) != SSH_OK) return nullptr;
    return sftp_;
  }

 private:
  ssh_session s_ = nullptr;
  ssh_channel ch_ = nullptr;
  sftp_session sftp_ = nullptr;
  std::string error_;
};

}  // namespace tavmo::testssh
