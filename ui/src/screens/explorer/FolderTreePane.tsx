// The folder tree of the current file: rows depth first, expansion and selection.
import { ChevronDown, ChevronRight } from "lucide-react";
import { useLanguage } from "../../i18n";
import type { FolderNode, FolderTreeReply } from "../../native/types";
import { folderCount, folderIcon, hasChildren } from "./folderTree";

interface TreeProps {
  expanded: Set<string>;
  selectedId: string | null;
  onToggle: (id: string) => void;
  onRowClick: (node: FolderNode) => void;
}

function FolderRows({ nodes, depth, ...props }: TreeProps & { nodes: FolderNode[]; depth: number }) {
  const { t } = useLanguage();
  return (
    <>
      {nodes.map((node, i) => {
        // A node that says it has children but brought no list shows none beneath it.
        const children = Array.isArray(node.SubFolders) ? node.SubFolders : [];
        const withChildren = hasChildren(node);
        const open = withChildren && props.expanded.has(node.Id);
        const selected = props.selectedId !== null && props.selectedId === node.Id;
        return (
          <div key={`${node.Id}#${i}`}>
            <div
              role="treeitem"
              aria-selected={selected}
              aria-expanded={withChildren ? open : undefined}
              data-folder-id={node.Id}
              onClick={() => props.onRowClick(node)}
              className={`flex cursor-pointer items-center gap-1 border-l-2 py-1 pr-2 text-sm ${
                selected
                  ? "border-blue-500 bg-blue-50 text-blue-900 dark:bg-blue-900/40 dark:text-blue-100"
                  : "border-transparent text-gray-700 hover:bg-gray-100 dark:text-gray-300 dark:hover:bg-gray-800"
              }`}
              style={{ paddingLeft: depth * 12 + 4 }}
            >
              {withChildren ? (
                <button
                  type="button"
                  aria-label={open ? "Collapse" : "Expand"}
                  className="flex h-3 w-3 shrink-0 items-center justify-center"
                  onClick={(event) => {
                    event.stopPropagation();
                    props.onToggle(node.Id);
                  }}
                >
                  {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                </button>
              ) : (
                <span className="w-3 shrink-0" />
              )}
              <img src={folderIcon(node, open)} alt="" className="h-3.5 w-3.5 shrink-0" />
              <span className="min-w-0 flex-1 truncate">{node.DisplayName || t("explorer_screen.untitled")}</span>
              <span className="shrink-0 text-xs text-gray-400 dark:text-gray-500">{folderCount(node)}</span>
            </div>
            {open && children.length > 0 && (
              <div className="ml-0.5">
                <FolderRows nodes={children} depth={depth + 1} {...props} />
              </div>
            )}
          </div>
        );
      })}
    </>
  );
}

export function FolderTreePane({ tree, width, ...props }: TreeProps & { tree: FolderTreeReply | null; width: number }) {
  const { t } = useLanguage();
  const folders = tree && Array.isArray(tree.Folders) ? tree.Folders : null;
  return (
    <section
      className="flex shrink-0 flex-col overflow-hidden bg-gray-50 dark:bg-gray-900"
      style={{ width }}
      data-testid="folder-pane"
    >
      <h3 className="border-b border-gray-200 px-3 py-2 text-sm font-semibold text-gray-800 dark:border-gray-700 dark:text-gray-200">
        {t("explorer_screen.folders")}
      </h3>
      <div className="flex-1 overflow-y-auto py-1" role="tree">
        {!tree ? (
          <p className="p-3 text-sm text-gray-500 dark:text-gray-400">{t("explorer_screen.no_folders")}</p>
        ) : (
          folders && <FolderRows nodes={folders} depth={0} {...props} />
        )}
      </div>
    </section>
  );
}
