#pragma once

// Every DevTools protocol method and event the program uses, in one place.
namespace kiv::cdp {

// Methods.
inline constexpr const char* kBrowserClose = "Browser.close";
inline constexpr const char* kBrowserGetVersion = "Browser.getVersion";
inline constexpr const char* kTargetSetDiscoverTargets = "Target.setDiscoverTargets";
inline constexpr const char* kTargetSetAutoAttach = "Target.setAutoAttach";
inline constexpr const char* kTargetGetTargets = "Target.getTargets";
inline constexpr const char* kTargetCreateTarget = "Target.createTarget";
inline constexpr const char* kTargetAttachToTarget = "Target.attachToTarget";
inline constexpr const char* kInputDispatchKeyEvent = "Input.dispatchKeyEvent";
inline constexpr const char* kTargetOpenDevTools = "Target.openDevTools";
inline constexpr const char* kTargetCloseTarget = "Target.closeTarget";
inline constexpr const char* kPageEnable = "Page.enable";
inline constexpr const char* kPageNavigate = "Page.navigate";
inline constexpr const char* kPageReload = "Page.reload";
inline constexpr const char* kPageAddScript = "Page.addScriptToEvaluateOnNewDocument";
inline constexpr const char* kPageGetNavigationHistory = "Page.getNavigationHistory";
inline constexpr const char* kPageNavigateToHistoryEntry = "Page.navigateToHistoryEntry";
inline constexpr const char* kPageSetLifecycleEvents = "Page.setLifecycleEventsEnabled";
inline constexpr const char* kRuntimeEnable = "Runtime.enable";
inline constexpr const char* kRuntimeEvaluate = "Runtime.evaluate";
inline constexpr const char* kRuntimeCallFunctionOn = "Runtime.callFunctionOn";
inline constexpr const char* kDomGetFrameOwner = "DOM.getFrameOwner";
inline constexpr const char* kDomResolveNode = "DOM.resolveNode";
inline constexpr const char* kRuntimeAddBinding = "Runtime.addBinding";
inline constexpr const char* kRuntimeRunIfWaiting = "Runtime.runIfWaitingForDebugger";
inline constexpr const char* kNetworkGetCookies = "Network.getCookies";
inline constexpr const char* kNetworkGetAllCookies = "Network.getAllCookies";
inline constexpr const char* kNetworkSetCookie = "Network.setCookie";
inline constexpr const char* kEmulationSetDeviceMetricsOverride =
    "Emulation.setDeviceMetricsOverride";
inline constexpr const char* kEmulationClearDeviceMetricsOverride =
    "Emulation.clearDeviceMetricsOverride";
inline constexpr const char* kFetchEnable = "Fetch.enable";
inline constexpr const char* kFetchFulfillRequest = "Fetch.fulfillRequest";
inline constexpr const char* kFetchContinueRequest = "Fetch.continueRequest";
inline constexpr const char* kFetchContinueResponse = "Fetch.continueResponse";
inline constexpr const char* kLogEnable = "Log.enable";
inline constexpr const char* kFetchFailRequest = "Fetch.failRequest";
inline constexpr const char* kFetchGetResponseBody = "Fetch.getResponseBody";
inline constexpr const char* kSecurityEnable = "Security.enable";
inline constexpr const char* kSecuritySetOverrideCertificateErrors =
    "Security.setOverrideCertificateErrors";
inline constexpr const char* kSecurityHandleCertificateError = "Security.handleCertificateError";

// Events.
inline constexpr const char* kTargetAttachedToTarget = "Target.attachedToTarget";
inline constexpr const char* kTargetDetachedFromTarget = "Target.detachedFromTarget";
// The event belongs to the Inspector domain despite the constant's name; handlers match on the
// whole string, so the value is what counts.
inline constexpr const char* kTargetTargetCrashed = "Inspector.targetCrashed";
inline constexpr const char* kPageFrameStartedLoading = "Page.frameStartedLoading";
inline constexpr const char* kPageFrameStartedNavigating = "Page.frameStartedNavigating";
inline constexpr const char* kPageFrameStoppedLoading = "Page.frameStoppedLoading";
inline constexpr const char* kLogEntryAdded = "Log.entryAdded";
inline constexpr const char* kPageFrameNavigated = "Page.frameNavigated";
// Fragment and history API changes arrive here; they load no new document, so kPageFrameNavigated
// does not follow.
inline constexpr const char* kPageNavigatedWithinDocument = "Page.navigatedWithinDocument";
inline constexpr const char* kPageLoadEventFired = "Page.loadEventFired";
inline constexpr const char* kPageFrameRequestedNavigation = "Page.frameRequestedNavigation";
inline constexpr const char* kPageWindowOpen = "Page.windowOpen";
// Fires when page script calls a function installed with kRuntimeAddBinding.
inline constexpr const char* kRuntimeBindingCalled = "Runtime.bindingCalled";
inline constexpr const char* kRuntimeConsoleApiCalled = "Runtime.consoleAPICalled";
inline constexpr const char* kRuntimeContextCreated = "Runtime.executionContextCreated";
// Context ids kept from kRuntimeContextCreated are void after this.
inline constexpr const char* kRuntimeContextsCleared = "Runtime.executionContextsCleared";
inline constexpr const char* kFetchRequestPaused = "Fetch.requestPaused";
inline constexpr const char* kSecurityCertificateError = "Security.certificateError";

}  // namespace kiv::cdp
