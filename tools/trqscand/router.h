// The server's answers: the eSCL resources, the page and its small API,
// behind whatever HTTP server reads the requests.
#pragma once

#include <string>

#include "http_types.h"
#include "own_names.h"
#include "scan_service.h"
#include "scan_settings.h"

class Router {
public:
    Router(ScanService& service, DeviceInfo device, OwnNames names)
        : service_(service), device_(std::move(device)), names_(std::move(names)) {}
    HttpResponse Handle(const HttpRequest& request);

private:
    HttpResponse Route(const HttpRequest& request);
    HttpResponse PostJob(const HttpRequest& request, bool page);
    HttpResponse FinishDocument(const HttpRequest& request);
    HttpResponse NextDocument(const std::string& uuid);
    HttpResponse ImageInfo(const std::string& uuid);
    HttpResponse JobProgress(const std::string& uuid);

    ScanService& service_;
    DeviceInfo device_;
    OwnNames names_;
};
