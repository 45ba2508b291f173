// The Debug window's descriptor: the page's debug log controller, made at the start of the page,
// gets its view here.
import { createdebugUi } from './ui.js';

export { createdebugController } from './controller.js';

export const DEBUG_WINDOW = Object.freeze({
  key: 'debug',
  windowId: 'debugWindow',
  switchId: 'showDebug',
  timeRefresh: null,
  mount(page) {
    const doc = page.documentRef;
    const controller = page.debugController;
    const windowElement = doc.getElementById('debugWindow');
    if (!controller || !windowElement) return null;
    const popupId = 'debugFoldersPopup';
    const ui = createdebugUi({
      documentRef: doc,
      windowElement,
      popupElement: doc.getElementById(popupId),
      handlers: {
        onCategory: (level, shown) => controller.setCategory(level, shown),
        onTextFilter: (query) => controller.setTextFilter(query),
        onToggleFilters: () => controller.setFiltersVisible(!controller.getSnapshot().debugFiltersVisible),
        onPause: () => controller.setPaused(!controller.isPaused()),
        onCopy: () => controller.copyVisible(),
        onExport: () => controller.exportAll(),
        onClear: () => controller.clear(),
        onFolderShown: (path, shown) => controller.setFolderShown(path, shown),
        openFolders: () => {
          ui.renderTree(controller.getFolderTree());
          page.popups.toggle(popupId);
        },
      },
    });
    controller.mount(ui);
    const shown = () => page.windowShell.isVisible('debugWindow');
    if (shown()) controller.show();
    return Object.freeze({
      controller,
      handleVisibility(visible) {
        if (visible) controller.show();
        else {
          controller.hide();
          page.popups.close(popupId);
        }
      },
      dispose() {
        controller.hide();
        ui.dispose();
      },
    });
  },
});
