// Files sent in conversations: get_attachment, the link route and storage.

#include <openssl/evp.h>

#include <fmt/format.h>

#include "jsonx/jsonx.h"
#include "testing/fakeplatform.h"

namespace brannox::testkit {

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep the leading zero: a byte of 10 gives "0a", and the 32-byte digest
  // gives 64 characters.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

void FakePlatform::ServeFile(FakeFile file) {
  // Copied first, because file is moved into the map below and its fields can't be relied on
  // afterwards.
  const std::string pid = file.PublicID;
  bool first = false;
  {
    syncx::Lock lk(mu_);
    files_[pid] = std::move(file);
    // Read and set under one lock, so a single call registers the tool. Its handler searches
    // files_ when it runs and so finds files added later.
    first = !files_routed_;
    files_routed_ = true;
  }
  if (first) {
    OnTool("get_attachment", [this](const ToolCall& call) {
      const jsonx::Object args = call.arguments ? call.arguments : jsonx::NewObject();
      const std::string want_pid = args.String("public_id");
      const jsonx::Value* idv = args.Find("attachment_id");
      const std::string want_id = idv ? jsonx::ToString(*idv) : "";
      syncx::Lock lk(mu_);
      for (const auto& [key, f] : files_) {
        // Either id is enough. The emptiness checks keep a call that gave no id from matching a
        // file whose own id is empty.
        if ((!want_pid.empty() && f.PublicID == want_pid) ||
            (!want_id.empty() && std::to_string(f.ID) == want_id)) {
          jsonx::Object rec = jsonx::NewObject();
          rec.Set("id", f.ID);
          rec.Set("public_id", f.PublicID);
          rec.Set("original_name", f.Name);
          rec.Set("mime_type", f.Mime);
          // RecordSize and RecordChecksum let a test announce values that disagree with the real
          // bytes; unset, they are worked out from Bytes.
          rec.Set("size", f.RecordSize.value_or(static_cast<std::int64_t>(f.Bytes.size())));
          rec.Set("checksum", f.RecordChecksum.empty() ? SHA256Hex(f.Bytes) : f.RecordChecksum);
          rec.Set("status", f.Status);
          jsonx::Object structured = jsonx::NewObject();
          structured.Set("attachment", rec);
          return ToolReply::Ok(structured);
        }
      }
      return ToolReply::Refusal({"No such attachment."});
    });
  }

  server_.Handle("/api/v1/agent/attachments/" + pid, [this, pid](const HttpRequest& req) {
    if (!agent_of(req)) return HttpReply::Text(401, R"({"message":"Unauthenticated."})");
    syncx::Lock lk(mu_);
    const FakeFile& f = files_[pid];
    // A scripted Link replaces the whole answer, but only after the token check above has passed.
    if (f.Link) return *f.Link;
    jsonx::Object data = jsonx::NewObject();
    data.Set("url", server_.url("/storage/" + pid + "?" + std::string(kStorageSignature)));
    data.Set("expires_at", "2099-01-01T00:00:00Z");
    data.Set("size", f.LinkSize.value_or(static_cast<std::int64_t>(f.Bytes.size())));
    data.Set("sha256", f.LinkSHA256.empty() ? SHA256Hex(f.Bytes) : f.LinkSHA256);
    jsonx::Object answer = jsonx::NewObject();
    answer.Set("data", data);
    return HttpReply::Text(200, jsonx::Encode(answer, "").value_or("{}"));
  });

  server_.Handle("/storage/" + pid, [this, pid](const HttpRequest&) {
    std::function<void()> before;
    {
      syncx::Lock lk(mu_);
      // Counted before the hook and the reply, so a download that is scripted to fail counts too.
      ++storage_hits_[pid];
      before = files_[pid].BeforeStorage;
    }
    // Runs on a copy with mu_ free, so the hook may call methods that take mu_, such as ServeFile.
    // The file is looked up again below, so a change made by the hook shows in this same download.
    if (before) before();
    syncx::Lock lk(mu_);
    const FakeFile& f = files_[pid];
    return f.Storage ? *f.Storage : HttpReply::Text(200, f.Bytes);
  });
}

int FakePlatform::StorageHits(const std::string& public_id) const {
  syncx::Lock lk(mu_);
  auto it = storage_hits_.find(public_id);
  return it == storage_hits_.end() ? 0 : it->second;
}

}  // namespace brannox::testkit
