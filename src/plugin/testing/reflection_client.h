// Test helper: one request to a server's reflection service, under either of its names.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <memory>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace kyr::testing {

struct ReflectionV1 {
  using ServerReflection = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
struct ReflectionV1Alpha {
  using ServerReflection = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};

// Sends req on a fresh stream and returns the answer.
template <typename Api>
typename Api::Response Reflect(std::shared_ptr<grpc::Channel> channel,
                               const typename Api::Request& req) {
  auto stub = Api::ServerReflection::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  EXPECT_TRUE(stream->Write(req));
  typename Api::Response resp;
  EXPECT_TRUE(stream->Read(&resp));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return resp;
}

// The names of the services the server lists, in its order.
template <typename Api>
std::vector<std::string> ListServices(std::shared_ptr<grpc::Channel> channel) {
  typename Api::Request req;
  req.set_list_services("");
  typename Api::Response resp = Reflect<Api>(channel, req);
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  return names;
}

}  // namespace kyr::testing
