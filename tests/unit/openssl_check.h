// Checks a signed document with tools that are not ours: Debian's python3 rebuilds the signed bytes
// (the document without "sig", keys sorted, no white space: canonical JSON for integer-only
// documents) and the openssl command verifies the Ed25519 signature of one "sig" entry.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace tavrel {

// "Signature Verified Successfully" when openssl verifies the entry of key KEY_ID in the signed
// document DOC_PATH with the PEM public key PUB_PATH; otherwise what went wrong. Works in DIR.
inline std::string OpensslVerify(const std::string& dir, const std::string& doc_path, const std::string& pub_path,
                                 const std::string& key_id) {
  const std::string script =
      "import json, sys, base64\n"
      "doc = json.load(open(sys.argv[1]))\n"
      "entries = [e.strip().split(':') for e in doc.pop('sig').split(',')]\n"
      "sig = [base64.b64decode(e[2]) for e in entries if e[0] == 'ed25519' and e[1] == sys.argv[2]]\n"
      "open(sys.argv[3] + '/signed.bin', 'wb').write(json.dumps(doc, sort_keys=True, separators=(',', ':'),"
      " ensure_ascii=False).encode())\n"
      "open(sys.argv[3] + '/sig.bin', 'wb').write(sig[0])\n";
  {
    FILE* f = ::fopen((dir + "/extract.py").c_str(), "w");
    if (f == nullptr) return "cannot write the script";
    ::fputs(script.c_str(), f);
    ::fclose(f);
  }
  const std::string cmd = "/usr/bin/python3 " + dir + "/extract.py '" + doc_path + "' " + key_id + " " + dir +
                          " 2>&1 && openssl pkeyutl -verify -rawin -pubin -inkey '" + pub_path + "' -in " + dir +
                          "/signed.bin -sigfile " + dir + "/sig.bin 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tavrel
