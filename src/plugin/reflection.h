// The standard gRPC server reflection service under both of its names,
// grpc.reflection.v1.ServerReflection and grpc.reflection.v1alpha.ServerReflection. The two
// schemas are field-for-field identical, so one implementation serves both. Descriptors come
// from the program's generated descriptor pool; the list of services is the server's own.
#pragma once

#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/service_type.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kyr {

// The full names of the services a server serves, in registration order; filled while the
// server is built.
//
// Thread-safety: all methods may be called from any thread.
class ServiceList {
 public:
  void Set(std::vector<std::string> names);
  std::vector<std::string> Get() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // Guarded by mu_.
};

// A builder option that fills list with the server's services when the server is built.
std::unique_ptr<grpc::ServerBuilderOption> FillServiceListOption(std::shared_ptr<ServiceList> list);

// The reflection services; each must outlive the server it is registered on.
std::unique_ptr<grpc::Service> NewReflectionV1(std::shared_ptr<const ServiceList> services);
std::unique_ptr<grpc::Service> NewReflectionV1Alpha(std::shared_ptr<const ServiceList> services);

}  // namespace kyr
