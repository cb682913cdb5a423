/*
 * Implements server reflection once, as a template over the generated service, request and
 * response types, and instantiates it for v1 and v1alpha. A builder option adds a plugin whose
 * InitServer copies the built server's service list into a shared ServiceList. The reflection
 * services read that list on every list request, so it stays empty until the server is built. Each
 * bidirectional stream answers its requests in order, echoing host and request into every
 * response, and remembers which descriptor files it has already sent.
 */
#include "plugin/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <set>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace kyr {
namespace {

namespace gpb = google::protobuf;

// Copies the server's service list when the server is built.
class FillServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit FillServiceListPlugin(std::shared_ptr<ServiceList> list) : list_(std::move(list)) {}
  std::string name() override { return "kyr_service_list"; }
  // Runs while the server is built; GetServiceList names the services registered on it, so
  // registering this option before or after the services gives the same list.
  void InitServer(grpc::ServerInitializer* si) override { list_->Set(*si->GetServiceList()); }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<ServiceList> list_;
};

class FillServiceListBuilderOption final : public grpc::ServerBuilderOption {
 public:
  explicit FillServiceListBuilderOption(std::shared_ptr<ServiceList> list)
      : list_(std::move(list)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Each call adds a new plugin, but every plugin shares the one list.
    plugins->push_back(std::make_unique<FillServiceListPlugin>(list_));
  }

 private:
  std::shared_ptr<ServiceList> list_;
};

// The reflection service over the generated types of one schema version.
template <typename Service, typename Request, typename Response>
class Reflection final : public Service {
 public:
  explicit Reflection(std::shared_ptr<const ServiceList> services)
      : services_(std::move(services)) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    // Scoped to one call: a new stream starts empty and resends every file.
    std::set<std::string> sent;  // Files this stream has received already.
    Request req;
    while (stream->Read(&req)) {
      Response resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      Answer(req, sent, resp);
      // Stops once the client can no longer receive, and the call still returns OK.
      if (!stream->Write(resp)) break;
    }
    // Failures of single requests travel in error_response, so the call itself ends OK when the
    // client stops writing.
    return grpc::Status::OK;
  }

 private:
  void Answer(const Request& req, std::set<std::string>& sent, Response& resp) const {
    const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case Request::kListServices:
        for (const std::string& name : services_->Get()) {
          resp.mutable_list_services_response()->add_service()->set_name(name);
        }
        return;
      case Request::kFileByFilename:
        return SendFile(pool->FindFileByName(req.file_by_filename()), "file not found", sent, resp);
      case Request::kFileContainingSymbol:
        return SendFile(pool->FindFileContainingSymbol(req.file_containing_symbol()),
                        "symbol not found", sent, resp);
      case Request::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const gpb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        const gpb::FieldDescriptor* field =
            type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
        return SendFile(field == nullptr ? nullptr : field->file(), "extension not found", sent,
                        resp);
      }
      case Request::kAllExtensionNumbersOfType:
        return SendExtensionNumbers(pool, req.all_extension_numbers_of_type(), resp);
      default:
        // An unset or unrecognised request case is answered in the response, and the stream stays
        // open for further requests.
        return Fail(grpc::StatusCode::UNIMPLEMENTED, "unknown request type", resp);
    }
  }

  // The file and every file it depends on that the stream has not received yet.
  static void SendFile(const gpb::FileDescriptor* file, const char* not_found,
                       std::set<std::string>& sent, Response& resp) {
    if (file == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, not_found, resp);
    auto* out = resp.mutable_file_descriptor_response();
    // Depth-first walk with an explicit stack, so the requested file comes first and its
    // dependencies follow.
    std::vector<const gpb::FileDescriptor*> todo = {file};
    while (!todo.empty()) {
      const gpb::FileDescriptor* f = todo.back();
      todo.pop_back();
      bool fresh = sent.insert(f->name()).second;
      // The requested file is sent even on a repeat, but its dependencies only once per stream.
      // For example, asking twice for plugin/grpc_stdio.proto sends it with
      // google/protobuf/empty.proto and then sends it alone.
      if (!fresh && f != file) continue;
      gpb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      // On a repeat these dependencies are pushed again but skipped, because inserting them into
      // sent fails.
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }

  static void SendExtensionNumbers(const gpb::DescriptorPool* pool, const std::string& type_name,
                                   Response& resp) {
    const gpb::Descriptor* type = pool->FindMessageTypeByName(type_name);
    if (type == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "type not found", resp);
    std::vector<const gpb::FieldDescriptor*> extensions;
    // Only extensions known to the generated pool are listed; a type with none gives an empty
    // list, not an error.
    pool->FindAllExtensions(type, &extensions);
    auto* out = resp.mutable_all_extension_numbers_response();
    out->set_base_type_name(type->full_name());
    for (const gpb::FieldDescriptor* e : extensions) out->add_extension_number(e->number());
  }

  static void Fail(grpc::StatusCode code, const char* message, Response& resp) {
    // The gRPC status code travels as its integer value.
    resp.mutable_error_response()->set_error_code(static_cast<int32_t>(code));
    resp.mutable_error_response()->set_error_message(message);
  }

  const std::shared_ptr<const ServiceList> services_;
};

}  // namespace

void ServiceList::Set(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  names_ = std::move(names);
}

std::vector<std::string> ServiceList::Get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers iterate without holding the lock while Set may replace the list.
  return names_;
}

std::unique_ptr<grpc::ServerBuilderOption> FillServiceListOption(
    std::shared_ptr<ServiceList> list) {
  return std::make_unique<FillServiceListBuilderOption>(std::move(list));
}

std::unique_ptr<grpc::Service> NewReflectionV1(std::shared_ptr<const ServiceList> services) {
  namespace v1 = grpc::reflection::v1;
  // Both factories return the same template, differing only in the generated types of one schema
  // version.
  return std::make_unique<Reflection<v1::ServerReflection::Service, v1::ServerReflectionRequest,
                                     v1::ServerReflectionResponse>>(std::move(services));
}

std::unique_ptr<grpc::Service> NewReflectionV1Alpha(std::shared_ptr<const ServiceList> services) {
  namespace v1alpha = grpc::reflection::v1alpha;
  return std::make_unique<
      Reflection<v1alpha::ServerReflection::Service, v1alpha::ServerReflectionRequest,
                 v1alpha::ServerReflectionResponse>>(std::move(services));
}

}  // namespace kyr
