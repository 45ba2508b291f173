// The upload envelope of the product's diagnostics service: its endpoints, the fields and word
// lists of a shared event, the batch and queue limits and the problem report's attachment types.
// The same content as tillerwise-diagnostics-upload-envelope-v1.json beside it.

const deepFreeze = (value) => {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
};

export const DIAGNOSTICS_UPLOAD_ENVELOPE_V1 = deepFreeze({
  "contractName": "TillerwiseDiagnosticsUploadEnvelope",
  "contractVersion": 1,
  "automaticEventEndpoint": "/v1/diagnostics/events",
  "issueEndpoint": "/v1/support/issues",
  "automaticEnvelopeFields": [
    "envelopeVersion",
    "category",
    "installationId",
    "installationToken",
    "events"
  ],
  "authenticationFields": [
    "installationId",
    "installationToken"
  ],
  "categories": {
    "error": [
      "import.failed",
      "application.operation.failed",
      "app.stall"
    ],
    "usage": [
      "import.completed",
      "application.operation.completed"
    ]
  },
  "eventFields": [
    "eventId",
    "code",
    "operation",
    "durationBucket",
    "sizeBucket",
    "appVersion",
    "platform",
    "format",
    "errorSignature"
  ],
  "optionalEventFields": [
    "diagnosticCode",
    "summary",
    "topic",
    "osVersion",
    "failureStage",
    "errorType",
    "httpStatus",
    "technicalDetails"
  ],
  "operations": [
    "import",
    "open",
    "export",
    "workspace",
    "startup"
  ],
  "platforms": [
    "ios",
    "android",
    "desktop",
    "web"
  ],
  "durationBuckets": [
    "unknown",
    "lt_1s",
    "1_to_5s",
    "5_to_30s",
    "gt_30s"
  ],
  "sizeBuckets": [
    "unknown",
    "lt_1mb",
    "1_to_10mb",
    "gt_10mb"
  ],
  "formats": [
    "csv",
    "gpx",
    "fit",
    "vtk",
    "sw2",
    "unknown"
  ],
  "errorSignatures": [
    "parse_failed",
    "operation_failed",
    "timeout",
    "cancelled",
    "none"
  ],
  "automaticMaxEvents": 25,
  "automaticMaxBytes": 65536,
  "automaticQueueMaxEvents": 250,
  "issue": {
    "mediaEndpoint": "/v1/support/issues/{issueId}/attachments/{attachmentId}",
    "maxMediaCount": 3,
    "mediaTypes": {
      "image/png": 10485760,
      "image/jpeg": 10485760,
      "image/webp": 10485760,
      "video/mp4": 26214400,
      "video/quicktime": 26214400,
      "video/webm": 26214400
    }
  }
});
