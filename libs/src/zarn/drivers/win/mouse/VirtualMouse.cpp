/*
 * DriverEntry registers MouseEvtDeviceAdd, which builds the device context, a default queue, a
 * manual read queue and the periodic timer. Requests from the HID class enter through
 * MouseEvtInternalDeviceControl; it answers them from the context and completes them in one place,
 * except reads, which move to the read queue. MouseReadTimerTick takes one parked read per period
 * and completes it. The helpers never complete a request themselves: they set its information on
 * success and return the status for the caller to complete it with.
 */
#include "VirtualMouse.h"

namespace zarn::vmouse {

namespace {

// The transfer packet the class put in the request's user buffer. A packet the driver reads
// needs an input length, one it fills an output length, of a whole packet; anything less means
// there is none.
NTSTATUS GetPacket(WDFREQUEST request, bool sent, HID_XFER_PACKET** packet) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  const size_t length = sent ? parameters.Parameters.DeviceIoControl.InputBufferLength
                             : parameters.Parameters.DeviceIoControl.OutputBufferLength;
  PIRP irp = WdfRequestWdmGetIrp(request);
  // The packet pointer is written only on success, so a caller must check the status before using
  // it.
  if (length < sizeof(HID_XFER_PACKET) || !irp || !irp->UserBuffer) return STATUS_BUFFER_TOO_SMALL;
  *packet = static_cast<HID_XFER_PACKET*>(irp->UserBuffer);
  return STATUS_SUCCESS;
}

// A report-id-1 packet of at least `minimum` bytes; the report id is looked at first.
NTSTATUS GetControlPacket(WDFREQUEST request, bool sent, ULONG minimum, HID_XFER_PACKET** packet) {
  NTSTATUS status = GetPacket(request, sent, packet);
  if (!NT_SUCCESS(status)) return status;
  // With this order a one-byte report with id 2 gives STATUS_INVALID_PARAMETER, not a size error.
  if ((*packet)->reportId != 1) return STATUS_INVALID_PARAMETER;
  // A packet without a report buffer is as short as one can be.
  if (!(*packet)->reportBuffer || (*packet)->reportBufferLen < minimum)
    return STATUS_INVALID_BUFFER_SIZE;
  return STATUS_SUCCESS;
}

// Both helpers go byte by byte, low byte first, because the fields may sit at odd offsets in a
// report: 34 12 reads as 0x1234.
USHORT ReadShort(const UCHAR* bytes) { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }
void WriteShort(UCHAR* bytes, USHORT value) {
  bytes[0] = static_cast<UCHAR>(value & 0xFF);
  bytes[1] = static_cast<UCHAR>(value >> 8);
}

// The class passes a small number in place of an input pointer, so the pointer is never followed.
// Only the low 16 bits count: 0x0409000F gives 0x000F, which is 15, the product string.
ULONG InputValue(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  return static_cast<ULONG>(
      reinterpret_cast<ULONG_PTR>(parameters.Parameters.DeviceIoControl.Type3InputBuffer) & 0xFFFF);
}

// N is deduced from the array and includes the terminator: "Zarn Desktop" has 12 characters, so 13
// * 2 = 26 bytes are copied. A plain pointer would not match this parameter.
template <size_t N>
NTSTATUS CopyString(WDFREQUEST request, const WCHAR (&text)[N]) {
  return CopyToRequest(request, text, N * sizeof(WCHAR));  // with its terminator
}

NTSTATUS GetString(WDFREQUEST request) {
  switch (InputValue(request)) {
    case HID_STRING_ID_IMANUFACTURER:
      return CopyString(request, kManufacturerString);
    case HID_STRING_ID_IPRODUCT:
      return CopyString(request, kProductString);
    case HID_STRING_ID_ISERIALNUMBER:
      return CopyString(request, kSerialNumberString);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Write and output reports: byte 1 of the sent report is kept in `into`.
NTSTATUS TakeReportByte(WDFREQUEST request, UCHAR* into) {
  HID_XFER_PACKET* packet = nullptr;
  const NTSTATUS status = GetControlPacket(request, true, 8, &packet);
  if (!NT_SUCCESS(status)) return status;
  *into = packet->reportBuffer[1];
  // The information is 8 even when the sent report is longer, since nothing past the minimum is
  // looked at.
  WdfRequestSetInformation(request, 8);
  return STATUS_SUCCESS;
}

// The report holds the id, a control code, then three low-byte-first shorts from byte 2. For {1,
// 0, 0x34, 0x12, 0x78, 0x56, 2, 0, 0, 0} the vendor becomes 0x1234, the product 0x5678 and the
// version 2. Later attribute and get-feature requests answer with these values.
NTSTATUS SetFeature(WDFREQUEST request, DEVICE_CONTEXT* device) {
  HID_XFER_PACKET* packet = nullptr;
  const NTSTATUS status = GetControlPacket(request, true, 10, &packet);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR* report = packet->reportBuffer;
  if (report[1] != 0) return STATUS_NOT_IMPLEMENTED;  // only "set attributes" is known
  device->attributes.VendorID = ReadShort(report + 2);
  device->attributes.ProductID = ReadShort(report + 4);
  device->attributes.VersionNumber = ReadShort(report + 6);
  WdfRequestSetInformation(request, 10);
  return STATUS_SUCCESS;
}

// The answer has no control code, so the shorts start at byte 1 and not at byte 2 as in
// SetFeature: 1 + 3 * 2 = 7 bytes. Byte 0 stays as the caller left it.
NTSTATUS GetFeature(WDFREQUEST request, const DEVICE_CONTEXT* device) {
  HID_XFER_PACKET* packet = nullptr;
  const NTSTATUS status = GetControlPacket(request, false, 7, &packet);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* report = packet->reportBuffer;
  WriteShort(report + 1, device->attributes.VendorID);
  WriteShort(report + 3, device->attributes.ProductID);
  WriteShort(report + 5, device->attributes.VersionNumber);
  WdfRequestSetInformation(request, 7);
  return STATUS_SUCCESS;
}

NTSTATUS GetInputReport(WDFREQUEST request, const QUEUE_CONTEXT* queue) {
  HID_XFER_PACKET* packet = nullptr;
  const NTSTATUS status = GetControlPacket(request, false, 2, &packet);
  if (!NT_SUCCESS(status)) return status;
  packet->reportBuffer[0] = 1;
  // This echoes the last output report's byte from the queue context. The write report's byte is
  // kept apart in the device context and does not show up here.
  packet->reportBuffer[1] = queue->outputReport;
  WdfRequestSetInformation(request, 2);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CopyToRequest(WDFREQUEST request, const void* source, size_t count) {
  WDFMEMORY memory = nullptr;
  // An output of length zero already fails here with STATUS_BUFFER_TOO_SMALL; a length from 1 to
  // count - 1 gets as far as the size check below.
  NTSTATUS status = WdfRequestRetrieveOutputMemory(request, &memory);
  if (!NT_SUCCESS(status)) return status;
  size_t size = 0;
  WdfMemoryGetBuffer(memory, &size);
  if (size < count) return STATUS_INVALID_BUFFER_SIZE;
  status = WdfMemoryCopyFromBuffer(memory, 0, source, count);
  // The information is set only after a full copy, so a refused request does not claim any bytes.
  if (NT_SUCCESS(status)) WdfRequestSetInformation(request, count);
  return status;
}

void MouseEvtInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t,
                                   ULONG ioControlCode) {
  QUEUE_CONTEXT* queueContext = GetQueueContext(queue);
  DEVICE_CONTEXT* device = queueContext->deviceContext;
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  switch (ioControlCode) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR:
      status = CopyToRequest(request, &device->hidDescriptor, device->hidDescriptor.bLength);
      break;
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
      // The length comes from the HID descriptor that announced it, so the size the class was told
      // and the size it receives stay the same 62 bytes.
      status = CopyToRequest(request, device->reportDescriptor,
                             device->hidDescriptor.DescriptorList[0].wReportLength);
      break;
    case IOCTL_HID_READ_REPORT:
      // Parked until the read timer has a report for it.
      status = WdfRequestForwardToIoQueue(request, device->readQueue);
      // Once forwarded, the request belongs to the read queue and the timer may already have
      // completed it. Completing it below as well would complete it twice; only a failed forward
      // falls through.
      if (NT_SUCCESS(status)) return;
      break;
    case IOCTL_HID_WRITE_REPORT:
      status = TakeReportByte(request, &device->dataByte);
      break;
    case IOCTL_HID_GET_STRING:
      status = GetString(request);
      break;
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES:
      status = CopyToRequest(request, &device->attributes, sizeof(HID_DEVICE_ATTRIBUTES));
      break;
    case IOCTL_HID_SET_FEATURE:
      status = SetFeature(request, device);
      break;
    case IOCTL_HID_GET_FEATURE:
      status = GetFeature(request, device);
      break;
    case IOCTL_HID_SET_OUTPUT_REPORT:
      status = TakeReportByte(request, &queueContext->outputReport);
      break;
    case IOCTL_HID_GET_INPUT_REPORT:
      status = GetInputReport(request, queueContext);
      break;
    case IOCTL_HID_GET_INDEXED_STRING:
      status = InputValue(request) == kProductStringIndex ? CopyString(request, kProductString)
                                                          : STATUS_INVALID_PARAMETER;
      break;
    default:
      break;  // activation, idle notification, output report reads: not implemented
  }
  WdfRequestComplete(request, status);
}

void MouseReadTimerTick(WDFTIMER timer) {
  const auto queue = static_cast<WDFQUEUE>(WdfTimerGetParentObject(timer));
  if (!GetManualQueueContext(queue)) return;
  WDFREQUEST request = nullptr;
  // An empty queue is the normal case when no read waits; the tick then passes without effect.
  if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request))) return;
  // The report the descriptor declares, with nothing moved and no button down. The device has
  // no source of movement, and the last write report's byte is not input: read as the button
  // byte it would press the left button on every period.
  static constexpr UCHAR kNeutralReport[kInputReportLength] = {};
  // The copy runs first, as an argument, so the information is set before the request is
  // completed. A read with less than 4 bytes of room completes with STATUS_INVALID_BUFFER_SIZE and
  // still uses up this period.
  WdfRequestComplete(request, CopyToRequest(request, kNeutralReport, sizeof kNeutralReport));
}

NTSTATUS MouseEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  // The filter role is a property of the init structure, so it must be set before WdfDeviceCreate
  // consumes that structure.
  WdfFdoInitSetFilter(deviceInit);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  DEVICE_CONTEXT* context = GetDeviceContext(device);
  context->device = device;
  // Clearing the whole structure first matters because all 32 bytes are copied to the class, the
  // reserved ones included.
  context->attributes = {};
  context->attributes.Size = sizeof(HID_DEVICE_ATTRIBUTES);
  context->attributes.VendorID = kVendorId;
  context->attributes.ProductID = kProductId;
  context->attributes.VersionNumber = kVersion;
  context->dataByte = 0;

  WDF_IO_QUEUE_CONFIG queueConfig;
  // Parallel dispatch lets the framework present further requests while earlier ones are still
  // open.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
  queueConfig.EvtIoInternalDeviceControl = &MouseEvtInternalDeviceControl;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QUEUE_CONTEXT);
  WDFQUEUE queue = nullptr;
  status = WdfIoQueueCreate(device, &queueConfig, &attributes, &queue);
  // Nothing is undone by hand on this or a later failure: the queues and the timer hang under the
  // device, and the framework deletes it when the add fails.
  if (!NT_SUCCESS(status)) return status;
  QUEUE_CONTEXT* queueContext = GetQueueContext(queue);
  queueContext->queue = queue;
  queueContext->deviceContext = context;
  queueContext->outputReport = 0;
  context->defaultQueue = queue;

  // The framework does not present requests from a manual queue; they wait until the timer tick
  // retrieves them.
  WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MANUAL_QUEUE_CONTEXT);
  WDFQUEUE readQueue = nullptr;
  status = WdfIoQueueCreate(device, &queueConfig, &attributes, &readQueue);
  if (!NT_SUCCESS(status)) return status;
  MANUAL_QUEUE_CONTEXT* readContext = GetManualQueueContext(readQueue);
  readContext->queue = readQueue;
  readContext->deviceContext = context;
  context->readQueue = readQueue;

  WDF_TIMER_CONFIG timerConfig;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, &MouseReadTimerTick, kReadTimerPeriodMs);
  timerConfig.AutomaticSerialization = TRUE;
  timerConfig.TolerableDelay = 0;
  WDF_OBJECT_ATTRIBUTES timerAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&timerAttributes);
  // The tick finds its queue through this parent link, so the timer has to hang under the read
  // queue and not under the device.
  timerAttributes.ParentObject = readQueue;
  status = WdfTimerCreate(&timerConfig, &timerAttributes, &readContext->timer);
  if (!NT_SUCCESS(status)) return status;
  WdfTimerStart(readContext->timer, kReadTimerDueTime);

  // The descriptor requests read both fields from the context, so they must be set before the add
  // returns. The report descriptor is only pointed at; the constant array outlives the device.
  context->hidDescriptor = kHidDescriptor;
  context->reportDescriptor = kReportDescriptor;
  return STATUS_SUCCESS;
}

}  // namespace zarn::vmouse

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath) {
  using namespace zarn::vmouse;
  // From Windows 8 on, non-paged pool can be non-executable.
  RTL_OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  // Windows 8 is version 6.2: 6.1 passes neither test, 6.2 the second and 10.0 the first. The
  // opt-in is skipped if the version cannot be read, and it comes before the driver object is
  // created so that later pool allocations follow it.
  if (NT_SUCCESS(RtlGetVersion(&version)) &&
      (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)))
    ExInitializeDriverRuntime(DrvRtPoolNxOptIn);
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &MouseEvtDeviceAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}
