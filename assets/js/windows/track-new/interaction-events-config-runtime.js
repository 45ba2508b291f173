// Maps mouse, wheel, touch and toolbar input of the track window to camera and line-thickness
// changes on the controller; every camera change asks for a settled camera render.

const ZOOM_IN = 1.12;
const ZOOM_OUT = 0.89;
const THICKNESS_STEP = 0.2;

const tenths = (value) => Math.round(value * 10) / 10;

// options: controller, cameraRender ({request, flush}), normalizeLineThickness, showThickness(text),
// getZoom, minZoom (0.2), maxZoom (64).
export function createTrackNewInteractionEventsConfigRuntime(options = {}) {
  const controller = options.controller;
  const camera = options.cameraRender;
  if (!controller || !camera) throw new Error('Track interaction events need the controller and the camera render runtime');
  const minZoom = options.minZoom ?? 0.2;
  const maxZoom = options.maxZoom ?? 64;
  const normalizeThickness = (value) => {
    if (typeof options.normalizeLineThickness === 'function') return options.normalizeLineThickness(value);
    const number = Number(value);
    return Number.isFinite(number) ? Math.min(8, Math.max(0.8, number)) : 2;
  };
  const show = (value) => options.showThickness?.(Number(value).toFixed(1));
  let pinch = null;
  let touchPan = false;
  let mousePan = false;

  const local = (event) => {
    const rect = controller.getCanvas().getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  };
  const zoomBy = (factor, anchor, reason, flush) => {
    controller.applyZoomAtPoint(factor, anchor);
    if (flush) camera.flush(reason);
    else camera.request(reason);
  };
  const setThickness = (value, persist) => {
    const next = tenths(normalizeThickness(value));
    controller.setLineThickness(next, { persist });
    show(next);
    return next;
  };
  const distance = (touches) => Math.hypot(touches[0].clientX - touches[1].clientX, touches[0].clientY - touches[1].clientY);

  return Object.freeze({
    onAutoZoom() {
      controller.toggleTrackNewAutoZoomShortcut();
      camera.flush('auto');
    },
    onZoomIn: () => zoomBy(ZOOM_IN, null, 'zoom_in', true),
    onZoomOut: () => zoomBy(ZOOM_OUT, null, 'zoom_out', true),
    onWheel(event) {
      event.preventDefault?.();
      zoomBy(event.deltaY < 0 ? ZOOM_IN : ZOOM_OUT, local(event), 'wheel', false);
    },
    onThicknessDown: () => setThickness(controller.getLineThickness() - THICKNESS_STEP, true),
    onThicknessUp: () => setThickness(controller.getLineThickness() + THICKNESS_STEP, true),
    onThicknessInput: (event) => setThickness(event?.target?.value ?? event, false),
    onThicknessChange: (event) => setThickness(event?.target?.value ?? event, true),
    onMouseDown(event) {
      if (event.button !== 0) return;
      const p = local(event);
      controller.beginPan(p.x, p.y);
      mousePan = true;
    },
    onWindowMouseMove(event) {
      if (!mousePan) return;
      const p = local(event);
      const before = JSON.stringify(controller.getViewSnapshot());
      controller.movePan(p.x, p.y);
      if (JSON.stringify(controller.getViewSnapshot()) !== before) camera.request('pan');
    },
    onWindowMouseUp() {
      if (!mousePan) return;
      mousePan = false;
      if (controller.endPan().moved) camera.flush('pan_release');
    },
    onTouchStart(event) {
      const touches = event.touches ?? [];
      if (touches.length >= 2) {
        pinch = { start: distance(touches), zoom: controller.getViewSnapshot().zoom };
        touchPan = false;
      } else if (touches.length === 1) {
        const p = local(touches[0]);
        controller.beginPan(p.x, p.y);
        touchPan = true;
      }
    },
    onTouchMove(event) {
      const touches = event.touches ?? [];
      event.preventDefault?.();
      if (pinch && touches.length >= 2 && pinch.start > 0) {
        const target = Math.min(maxZoom, Math.max(minZoom, pinch.zoom * (distance(touches) / pinch.start)));
        const current = controller.getViewSnapshot().zoom || 1;
        const rect = controller.getCanvas().getBoundingClientRect();
        const anchor = { x: (touches[0].clientX + touches[1].clientX) / 2 - rect.left, y: (touches[0].clientY + touches[1].clientY) / 2 - rect.top };
        zoomBy(target / current, anchor, 'pinch', false);
      } else if (touchPan && touches.length === 1) {
        const p = local(touches[0]);
        controller.movePan(p.x, p.y);
        camera.request('touch_pan');
      }
    },
    onTouchEnd(event) {
      const remaining = event?.touches?.length ?? 0;
      if (pinch && remaining < 2) pinch = null;
      if (touchPan && remaining === 0) {
        touchPan = false;
        controller.endPan();
        camera.flush('touch_release');
      }
    },
  });
}
