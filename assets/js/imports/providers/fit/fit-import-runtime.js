// The page's FIT provider. The page has no FIT reader of its own: FIT activity files are read by
// the core through the native import command, so parsing here always rejects.

export const FIT_NATIVE_PATH_MESSAGE =
  'FIT activity import needs the shared native import path; the page does not read FIT files itself.';

export function createFitImportRuntime() {
  return {
    parseFitBuffer: async () => {
      throw new Error(FIT_NATIVE_PATH_MESSAGE);
    },
  };
}
