#pragma once

class ApiClient;

// The call-signal requests over the shared client.
class CallSignalingService {
public:
    explicit CallSignalingService(ApiClient *api) : m_api(api) {}

    ApiClient *api() const { return m_api; }

private:
    ApiClient *m_api;
};
